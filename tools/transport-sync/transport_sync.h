// transport-sync's run: the options, the transport_info document on standard
// input, the checks of the whole input, the reset of every sender transport
// and the creation of the new set, then a restart of Postfix.
#pragma once

#include <iosfwd>

// The run as main makes it: 0 after a complete run, 1 after the help text;
// every failure is thrown. Standard input is read from input.
int syncSenderTransports(int argc, char** argv, std::istream& input);
int syncSenderTransports(int argc, char** argv);

// Takes out every transport setting this system makes: both bind addresses
// in main.cf, every record of sdd_transport_maps and every unix service
// whose name begins with "vantor-".
void resetSenderTransports();
