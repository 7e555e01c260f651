// Private to kernel/locking/: the spinlock forms the sleeping locks use for
// their own inner spinlock, which the lock validator does not see (the
// sleeping lock itself is validated).
#pragma once
#include <linux/spinlock.h>

void emu_inner_lock_init(spinlock_t *lock);
void emu_inner_lock_irq(spinlock_t *lock);
void emu_inner_unlock_irq(spinlock_t *lock);
unsigned long emu_inner_lock_irqsave(spinlock_t *lock);
void emu_inner_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
