#include "semctrl/semctrl.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

namespace {

// The caller defines semun for semctl (see semctl(2)).
union semun {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

constexpr int kPermissions = 0666;

int existing_set(key_t key) { return semget(key, 1, 0); }

// The set under `key`, created free when absent. Creation is exclusive so
// that exactly one process sets a new lock to 1; a set found existing (also
// one another process created a moment ago) keeps its value.
int get_or_create(key_t key) {
    int id = existing_set(key);
    if (id >= 0)
        return id;
    if (errno != ENOENT)
        return -1;
    id = semget(key, 1, IPC_CREAT | IPC_EXCL | kPermissions);
    if (id < 0)
        return errno == EEXIST ? existing_set(key) : -1;
    semun arg{};
    arg.val = 1;
    // On failure the new set stays created with value 0, that is held.
    if (semctl(id, 0, SETVAL, arg) != 0)
        return -1;
    return id;
}

// One operation on semaphore 0, never SEM_UNDO.
int op(int id, short delta, short flags) {
    sembuf operation{};
    operation.sem_num = 0;
    operation.sem_op = delta;
    operation.sem_flg = flags;
    return semop(id, &operation, 1);
}

}  // namespace

int semctrl_create(key_t key) { return get_or_create(key) < 0 ? -1 : 1; }

int semctrl_lock(key_t key) {
    int id = get_or_create(key);
    if (id < 0)
        return -1;
    return op(id, -1, 0) == 0 ? 0 : -1;
}

int semctrl_trylock(key_t key) {
    int id = get_or_create(key);
    if (id < 0)
        return -1;
    return op(id, -1, IPC_NOWAIT) == 0 ? 0 : -1;
}

int semctrl_unlock(key_t key) {
    int id = existing_set(key);
    if (id < 0)
        return -1;
    // Take it if free (a held lock makes this fail harmlessly), then give it
    // back: the value ends at 1 either way and a waiter is woken.
    (void)op(id, -1, IPC_NOWAIT);
    return op(id, 1, 0) == 0 ? 0 : -1;
}

int semctrl_remove(key_t key) {
    int id = existing_set(key);
    if (id < 0)
        return errno == ENOENT ? 1 : -1;
    return semctl(id, 0, IPC_RMID) == 0 ? 0 : -1;
}
