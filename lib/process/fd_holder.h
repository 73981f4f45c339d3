// The runtime's descriptor owner (UniqueFd) under the process library's own
// name, which the child spawn, the pipeline runner and the exchange with a
// child hold their descriptors in.
#pragma once

#include "runtime/unique_fd.h"

namespace vantor::process {

using FdHolder = vantor::UniqueFd;
using vantor::closeDescriptor;

} // namespace vantor::process
