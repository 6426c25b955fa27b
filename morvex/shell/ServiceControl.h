// The Windows service and its installation, as the command-line modes reach them. Not built on this
// platform yet: each call logs that and gives its failure result.
#pragma once

// Mode "service": the service process. 0.
int RunService();
// Mode "halveksvc": unattended access on or off. 0 on success; 1 not elevated, 2 no fixed
// password, 3 the service could not be installed, 4 it did not start.
int SwitchServiceMode(bool on);
// Modes "install" (with messages) and "sinstall" (silent). 0 on success, 1 on failure.
int InstallService(bool silent);
// Mode "remove". 0.
int RemoveService();
