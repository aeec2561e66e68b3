/* Plays a program-stream movie through the SDK's MPEG library until the work
   area's first word says it has ended. The data comes from memory, or from
   the disc through the CD stream; the no-data callback demultiplexes more of
   it whenever the library has no picture, handing again what the library
   gave back. Each new picture's hash and every audio payload the stream
   callback takes are kept for the harness. */
#include "sdk_cdvd.h"

HOST_BOUND int hvkMpegInit(void) { return -1; }
HOST_BOUND int hvkMpegCreate(void* mp, void* work, int size) { (void)mp; (void)work; return size; }
HOST_BOUND int hvkMpegDelete(void* mp) { (void)mp; return -1; }
HOST_BOUND int hvkMpegAddCallback(void* mp, int kind, void* fn, void* data) { (void)mp; (void)fn; (void)data; return kind; }
HOST_BOUND int hvkMpegAddStrCallback(void* mp, int kind, int stream, void* fn)
{ (void)mp; (void)stream; (void)fn; return kind; }
HOST_BOUND int hvkMpegDemuxNvs(void* mp, const void* data, int size) { (void)mp; (void)data; return size; }
HOST_BOUND int hvkMpegGetPicture(void* mp, void* image, int value) { (void)mp; (void)image; return value; }
HOST_BOUND int hvkMpegIsEnd(void* mp) { (void)mp; return -1; }
HOST_BOUND int hvkMpegIsRefBuffEmpty(void* mp) { (void)mp; return -1; }

enum
{
	FROM_MEMORY = 0,
	FROM_DISC = 1,
	CALLBACK_NODATA = 1,
	STREAM_MPEG_AUDIO = 5,
	READ_SECTORS = 4,
	MAX_PICTURES = 64,
	MAX_AUDIO = 128,
};
#define AUDIO_DATA 0x5A5A0001u

/* Set by the harness. */
unsigned int g_source;
unsigned int g_movie_bytes;
unsigned char g_movie[0x8000] __attribute__((aligned(64)));

/* Read by the harness. */
unsigned int g_pictures[MAX_PICTURES];
unsigned int g_picture_count;
unsigned int g_audio_lengths[MAX_AUDIO];
unsigned int g_audio_count;
unsigned int g_audio_hash = 2166136261u;
unsigned int g_audio_wrong_data;
unsigned int g_audio_refusals;

static unsigned int g_mp[32] __attribute__((aligned(16)));
static unsigned int g_work[256] __attribute__((aligned(16)));
static unsigned char g_image[20 * 240 * 64] __attribute__((aligned(64)));
static unsigned char g_ring[16 * 2048] __attribute__((aligned(64)));
static unsigned char g_read[READ_SECTORS * 2048] __attribute__((aligned(64)));
static unsigned char g_mode[4] __attribute__((aligned(4))) = {0, 0, 0, 0};
static struct CdFile g_file __attribute__((aligned(16)));
static const unsigned char* g_pending;
static unsigned int g_pending_bytes;
static unsigned int g_fed;

/* The library takes the fifth argument in t0. */
static int add_stream_callback(int kind, int stream, void* fn, unsigned int data)
{
	register int result __asm__("$2");
	__asm__ volatile(".set noreorder\n\tmove $4, %1\n\tmove $5, %2\n\tmove $6, %3\n\tmove $7, %4\n\tmove $8, %5\n\t"
					 "jal hvkMpegAddStrCallback\n\tnop\n\t.set reorder"
					 : "=r"(result)
					 : "r"(g_mp), "r"(kind), "r"(stream), "r"(fn), "r"(data)
					 : "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
					 "$31", "memory");
	return result;
}

static unsigned int fnv_bytes(unsigned int h, const unsigned char* p, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		h = (h ^ p[i]) * 16777619u;
	return h;
}

static unsigned int fnv_words(const unsigned int* p, unsigned int words)
{
	unsigned int h = 2166136261u;
	for (unsigned int i = 0; i < words; i++)
		h = (h ^ p[i]) * 16777619u;
	return h;
}

/* Hands the library more data: what is left of the last piece, else the
   next piece of the movie. False when there was nothing to give. */
static int feed(unsigned int blocking)
{
	if (g_pending_bytes == 0)
	{
		if (g_source == FROM_MEMORY)
		{
			if (g_fed >= g_movie_bytes)
				return 0;
			const unsigned int n = g_movie_bytes - g_fed < 2048 ? g_movie_bytes - g_fed : 2048;
			g_pending = g_movie + g_fed;
			g_pending_bytes = n;
			g_fed += n;
		}
		else
		{
			unsigned int err = 0;
			const int n = hvkCdStRead(READ_SECTORS, g_read, blocking, &err);
			if (n <= 0)
				return 0;
			g_pending = g_read;
			g_pending_bytes = (unsigned int)n * 2048;
		}
	}
	const int took = hvkMpegDemuxNvs(g_mp, g_pending, (int)g_pending_bytes);
	if (took <= 0)
		return 0;
	g_pending += took;
	g_pending_bytes -= (unsigned int)took;
	return 1;
}

static int nodata(void* mp, void* record, void* data)
{
	(void)mp;
	(void)record;
	(void)data;
	feed(0);
	return 1;
}

static int audio(void* mp, unsigned int* record, unsigned int data)
{
	(void)mp;
	/* The first payload is refused, as when the audio buffers are full: the
	   library gives its bytes back and they come again. */
	if (g_audio_refusals == 0)
	{
		g_audio_refusals++;
		return 0;
	}
	const unsigned int length = record[3];
	if (g_audio_count < MAX_AUDIO)
		g_audio_lengths[g_audio_count] = length;
	g_audio_count++;
	g_audio_hash = fnv_bytes(g_audio_hash, (const unsigned char*)record[2], length);
	if (data != AUDIO_DATA)
		g_audio_wrong_data++;
	return 1;
}

void guest_main(void)
{
	if (g_source == FROM_DISC)
	{
		RESULT(hvkCdInit(0));
		RESULT(hvkCdSearchFile(&g_file, "cdrom0:\\MOVIE\\M.PSS;1"));
		RESULT(hvkCdStInit(16, 4, g_ring));
		RESULT(hvkCdStStart(g_file.lsn, g_mode));
	}
	hvkMpegInit();
	RESULT(hvkMpegCreate(g_mp, g_work, sizeof(g_work)) != 0);
	hvkMpegAddCallback(g_mp, CALLBACK_NODATA, (void*)nodata, 0);
	RESULT(add_stream_callback(STREAM_MPEG_AUDIO, 0, (void*)audio, AUDIO_DATA));

	/* Data ahead of the first picture, as a player fills its buffers before
	   it starts showing. */
	for (int i = 0; i < 1000 && hvkMpegIsRefBuffEmpty(g_mp); i++)
		feed(1);

	unsigned int last = 0;
	int spins = 0;
	for (; spins < 200000 && g_work[0] != 1; spins++)
	{
		hvkMpegGetPicture(g_mp, g_image, 0);
		if (g_work[0] == 1)
			break;
		const unsigned int strips = (g_mp[0] + 15) / 16, rows = (g_mp[1] + 15) & ~15u;
		const unsigned int h = fnv_words((const unsigned int*)g_image, strips * rows * 16);
		if (g_picture_count == 0 || h != last)
		{
			if (g_picture_count < MAX_PICTURES)
				g_pictures[g_picture_count] = h;
			g_picture_count++;
			last = h;
		}
	}
	RESULT(g_work[0]);
	RESULT(hvkMpegIsEnd(g_mp));
	RESULT(hvkMpegDelete(g_mp));
	if (g_source == FROM_DISC)
		RESULT(hvkCdStStop());
}
