// ortix-transport's run: the options, then one change of one domain's sender
// transport (or of the global bind addresses), then a reload of Postfix.
#pragma once

// 0 after the change, 1 after the help text; every failure is thrown.
int runTransportCommand(int argc, char** argv);
