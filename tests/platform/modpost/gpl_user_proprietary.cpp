// A sample module for the module check: not GPL-licensed, and it calls a
// GPL-only export. Compiled, never linked.
#include <linux/module.h>
#include <linux/sched.h>

static int sample_init(void) {
  char comm[TASK_COMM_LEN];
  get_task_comm(comm, current);
  return comm[0] == 0;
}
module_init(sample_init);
MODULE_LICENSE("Proprietary");
