// The descriptor owner of the child spawn and the pipeline runner, under the
// name the process library has always given it; it is the runtime's one
// descriptor owner.
#pragma once

#include "runtime/unique_fd.h"

namespace vantor::process {

using FdHolder = vantor::UniqueFd;
using vantor::closeDescriptor;

} // namespace vantor::process
