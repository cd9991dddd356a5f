// The buffer-size dialog that controlPanel shows: the five latency settings
// as buffer sizes at the current rate; OK makes the chosen one current.
#pragma once

class AsioDrv;

void ShowSettingsDialog(AsioDrv* driver);
