/* The SDK's CD/DVD calls the host binds, and the file record a search fills. */
#ifndef SDK_CDVD_H
#define SDK_CDVD_H

#include "guest.h"

/* Bodies that touch no disc: init echoes its mode and the others return -1, leaving the record,
   buffers and err unwritten. */
HOST_BOUND int hvkCdInit(int mode) { return mode; }
HOST_BOUND int hvkCdSearchFile(void* record, const char* path) { (void)record; (void)path; return -1; }
HOST_BOUND int hvkCdRead(unsigned int lbn, unsigned int sectors, void* buf, void* mode)
{ (void)lbn; (void)sectors; (void)buf; (void)mode; return -1; }
HOST_BOUND int hvkCdStInit(unsigned int sectors, unsigned int banks, void* buf) { (void)sectors; (void)banks; (void)buf; return -1; }
HOST_BOUND int hvkCdStStart(unsigned int lbn, void* mode) { (void)lbn; (void)mode; return -1; }
HOST_BOUND int hvkCdStRead(unsigned int sectors, void* buf, unsigned int mode, unsigned int* err)
{ (void)sectors; (void)buf; (void)mode; (void)err; return -1; }
HOST_BOUND int hvkCdStStop(void) { return -1; }

/* Filled through an untyped pointer, so the layout must stay as the host writes it: name starts at
   byte 8, date at 24, 32 bytes in all. */
struct CdFile
{
	unsigned int lsn;
	unsigned int size;
	char name[16];
	unsigned char date[8];
};

#endif
