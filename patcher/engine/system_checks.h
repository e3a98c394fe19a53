// Checks of the machine the patcher runs on, used by the patch run: the network adapter's MAC
// text (sent to the service, and the download method choice), the installed network and video
// drivers (compared with the service's recommended versions), and the patcher's firewall rule.
#pragma once

#include "patcher/engine/patch_info.h"

// The MAC text of the adapter that owns the host's address, cut to size; false (and the text
// empty) when it cannot be found.
bool GetMacAddressText(char* text, int size);

// Reader of the installed drivers (process-wide, made once by the patch run, never destroyed).
class WmiClient {
 public:
  bool GetVideoDrivers(DriverInfoList* list);
  bool GetNetworkDrivers(DriverInfoList* list);
};
bool CreateWmiClient();
WmiClient* GetWmiClient();

// The patcher's own firewall rule; its failure is not the run's concern.
class Firewall {
 public:
  static void AddRule();
};
