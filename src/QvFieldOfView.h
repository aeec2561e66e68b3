#pragma once

// The game's own horizontal fields of view on a 16:9 screen, in degrees.
float qvDefaultWorldFov();
float qvDefaultWeaponFov();
