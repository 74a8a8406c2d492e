#include <node/kernel/validation_lock.h>

std::recursive_mutex cs_main;
