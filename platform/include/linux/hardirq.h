// Interrupt-context tests (in_irq, in_interrupt, ...): see linux/preempt.h.
#pragma once
#include <linux/preempt.h>
#include <linux/irqflags.h>
