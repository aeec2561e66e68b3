#pragma once
// What the shell calls in the runtime link and in the game's patches: the
// runtime's creation, the releases' function table and overrides, the guest
// clock and the hook installers. The releases' translated code is not part of
// this build, so their function table stays empty (QvReleaseFunctionTable.cpp).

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
