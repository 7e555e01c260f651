// printk with the kernel's level prefixes and format rules (%ps among them).
#pragma once

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

// The compiler checks arguments as printf's, so %ps counts as %p plus a plain s.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// fmt must be a string literal, since the level is pasted on at compile time: "x" becomes "\001"
// "3" "x".
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
// Arguments are never evaluated, so put no needed side effects in them.
#define pr_debug(fmt, ...) ((void)0)
