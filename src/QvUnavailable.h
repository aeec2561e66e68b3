#pragma once
// Calls into parts of the program that this build does not have yet. Each one
// says that it is not available; none pretends to work.

#include "src/QvRuntimeLink.h"
#include "src/QvSettings.h"
#include "src/movie/QvMovieHooks.h"
#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"

#include <cstdint>
#include <memory>
#include <string>

std::unique_ptr<QvRuntimeLink> qvCreateKw2Runtime(std::string* error);
class KW2Runtime;
void qvRegisterUsFunctionTable();
void qvApplyWeaponOverridesUs(KW2Runtime& runtime);
void qvApplyWeaponOverridesPal(KW2Runtime& runtime);
void qvApplyGameOverridesUs(KW2Runtime& runtime);
void qvApplyGameOverridesPal(KW2Runtime& runtime);
double qvRuntimeGuestSeconds();

void qvInstallGameplayHooks(QvRuntimeLink* runtime);
void qvInstallTimeFixHooks(QvRuntimeLink* runtime);
void qvInstallPostProcessHooks(QvRuntimeLink* runtime);
void qvApplyFovSettings(float fieldOfView, float weaponFieldOfView);
void qvInstallWideHooks(QvRuntimeLink* runtime);
void qvInstallPromptHooks(QvRuntimeLink* runtime);

void qvInstallIntroSkipHooks(QvRuntimeLink* runtime);
