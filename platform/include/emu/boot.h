// Booting and shutting down the emulated kernel.
//
// boot(): restarts the clock (scale 1, jiffies at INITIAL_JIFFIES), creates
// the idle task (pid 0, "swapper/0", bound to the interrupt thread; one
// more "swapper/<cpu>" per further interrupt thread, see emu/irq.h) and
// starts the interrupt thread, creates the init process (pid 1, comm "init",
// own mm/files/sighand, parent the idle task) and binds the calling thread to
// it, then runs the registered boot hooks in registration order.
//
// shutdown(): on the thread that booted: drains the interrupt thread; exits
// every process still alive, youngest first (emu::exit_process: waits for
// its threads, closes its files with `current` set to its leader, frees its
// mm); then waits for init's other tasks and closes init's files (the caller
// is still bound to init); runs the shutdown hooks in reverse order (with
// init bound and the interrupt thread running); drains and stops the
// interrupt thread; frees init's mm and every task record; unbinds the
// caller; sets the clock scale back to 1.
//
// Both may be called again in the same process (boot after shutdown).
#pragma once

namespace emu {

void boot();
void shutdown();
bool booted();

}  // namespace emu

// Adds a step to every later boot (after init is bound) and shutdown (after
// the processes have exited and init's files are closed, before the
// interrupt thread stops). Either may be null. Registering the same pair again does
// nothing; at most 32 pairs. May be called from static initialisers (note
// that an object file in a static library is linked only when something
// references it).
void emu_register_boot_hook(void (*boot)(), void (*shutdown)());
