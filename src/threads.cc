#include "threads.h"

THREAD_T threads[THREAD_TABLE_SIZE];
std::mutex threadlistlock;
GLOBAL_T global;

unsigned thread_log_clientid() { return 0; }
