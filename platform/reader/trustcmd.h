// oeshost trust: the plug-in's verification settings as the plug-in itself
// reads them (level, trust anchors, CRLs) and what is wrong with them.
#pragma once

// Prints the report (as JSON with `json`); 0 when the settings let the
// plug-in verify, 1 when they make it refuse (4396).
int printTrustSettings(bool json);
