/*
 * Defines the global cs_main, which the holding thread may lock again.
 */
#include <node/validation/validation_lock.h>

std::recursive_mutex cs_main;
