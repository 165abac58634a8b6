// Named locks: System V semaphore sets of one semaphore, value 1 free and 0
// held, named by a fixed key. Never SEM_UNDO: a lock whose holder ended
// stays held. None of these log; callers log their own lines.
#pragma once

#include <sys/types.h>

constexpr key_t SEM_KEY_SAVE_FILE = 0xB012;
constexpr key_t SEM_KEY_UPGRADER_PROCESS = 0xC002;
constexpr key_t SEM_KEY_UPGRADER_TOOL_PROCESS = 0xC003;
constexpr key_t SEM_KEY_MEMORY = 0xA130;

// Gets the lock, creating it free when absent; 1, or -1.
int semctrl_create(key_t key);
// Gets or creates, then takes, waiting while held; 0, or -1.
int semctrl_lock(key_t key);
// Gets or creates, then takes only if free at once; 0, or -1 (held or failure).
int semctrl_trylock(key_t key);
// Makes the lock free, never above 1; 0, or -1 (no such lock, failure).
int semctrl_unlock(key_t key);
// 1 when no such lock, 0 removed, -1 failure.
int semctrl_remove(key_t key);
