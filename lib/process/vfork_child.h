// Starting a child with vfork, for the spawners that prepare everything the
// child needs beforehand: no copy of the caller's page tables, so a start
// costs what posix_spawn costs. Nothing here fails except vfork itself.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace vantor::process {

// Runs child(context) in a vfork'd child, which must exec or _exit and never
// return. It shares the caller's memory until then, so it may only read what
// was prepared and make async-signal-safe calls. Every signal stays blocked
// from before the vfork until the parent resumes; the caller's own mask is
// saved in callerMask first, for the child to set back before its exec once
// resetChildSignalActions has run. Returns the child's pid with errno as it
// was before the call (the child's failed calls write the errno it shares),
// or -1 with errno set by vfork.
pid_t vforkChild(sigset_t& callerMask, void (*child)(void* context), void* context) noexcept;

// In a child before its exec: every caught signal back to its default, since
// the caller's handlers must not run in a child that shares its memory; and
// an ignored SIGPIPE too, which the program must not inherit. Other ignored
// signals stay ignored.
void resetChildSignalActions() noexcept;

} // namespace vantor::process
