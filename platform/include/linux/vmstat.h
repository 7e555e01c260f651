// Node page counters: callable from any context, never sleep.
#pragma once
#include <linux/mmzone.h>

struct page;

void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
void mod_node_page_state(struct page *page, enum node_stat_item item, long delta);
unsigned long global_node_page_state(enum node_stat_item item);
