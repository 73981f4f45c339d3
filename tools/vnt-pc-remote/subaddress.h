// Subaddresses: with the control flag mail@allow-subaddressing, a recipient
// user+tag@domain loses its tag (the text from Postfix's recipient delimiter
// up to the '@') unless a mailbox named with the tag exists.
#pragma once

#include <cstddef>

// Removes the subaddress of address in place, as decided by the flag and the
// delimiter read on the first call of the process (once, whichever thread
// comes first). Always 0.
int strip_subaddress(char* address);

// The same with a given delimiter and mailbox root; tests use it.
void strip_subaddress_with(char* address, const char* delimiter, const char* mailnames_root);
