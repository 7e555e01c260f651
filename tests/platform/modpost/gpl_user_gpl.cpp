// A sample module for the module check: GPL-licensed, so it may call the
// GPL-only exports. Compiled, never linked.
#include <linux/kallsyms.h>
#include <linux/module.h>
#include <linux/sched.h>

static int sample_init(void) {
  char comm[TASK_COMM_LEN];
  get_task_comm(comm, current);
  return kallsyms_lookup_name(comm) != 0;
}
module_init(sample_init);
MODULE_LICENSE("GPL v2");
