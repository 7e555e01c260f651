// A sample module for the module check: not GPL-licensed, calling only
// ordinary exports (comm read under task_lock, as such a module may).
// Compiled, never linked.
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/string.h>

static int sample_init(void) {
  char comm[TASK_COMM_LEN];
  task_lock(current);
  strscpy(comm, current->comm, sizeof(comm));
  task_unlock(current);
  printk(KERN_INFO "%s\n", comm);
  return 0;
}
module_init(sample_init);
MODULE_LICENSE("Proprietary");
