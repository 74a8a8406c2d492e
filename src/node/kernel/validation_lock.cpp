#include <node/kernel/validation_lock.h>
#include <util/threads/sync.h>

RecursiveMutex cs_main;
