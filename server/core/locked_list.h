// The one container of the daemon: a singly linked list of item pointers under one mutex,
// used for every queue between threads and every shared list.
//
// A null item is the stop signal of a consumer. Users that look items up by key lock `mutex`
// themselves and use the *Locked helpers below, which never take it.
#pragma once

#include "core/mutex.h"

#include <condition_variable>
#include <vector>

template <typename T> struct LockedListNode {
    T* item;
    LockedListNode* next;
};

template <typename T> struct LockedList {
    Mutex mutex;
    std::condition_variable notEmpty; // signalled when an item arrives in an empty list
    std::condition_variable drained;  // signalled when the last item is taken, or on clear
    LockedListNode<T>* head GUARDED_BY(mutex) = nullptr;
    LockedListNode<T>* tail GUARDED_BY(mutex) = nullptr; // the last node; null when empty
    // Set while one item is being worked on, by the consumer (listPopClaim) or by a producer
    // that runs its item itself because nothing was queued or running (listClaimIfIdle); items
    // of a list used so are then handled one at a time, in list order.
    bool busy GUARDED_BY(mutex) = false;
    std::condition_variable idle; // signalled when `busy` is cleared
};

template <typename T> LockedList<T>* listCreate() {
    return new LockedList<T>();
}

// Links `node` in last; the caller holds the list's mutex. Wakes the consumer only on the
// empty-to-non-empty transition.
template <typename T>
void listLinkLastLocked(LockedList<T>* list, LockedListNode<T>* node) REQUIRES(list->mutex) {
    if (!list->head) {
        list->head = list->tail = node;
        list->notEmpty.notify_one();
        return;
    }
    list->tail->next = node;
    list->tail = node;
}

// Appends at the tail; wakes the consumer only on the empty-to-non-empty transition.
template <typename T> void listAppend(LockedList<T>* list, T* item) EXCLUDES(list->mutex) {
    auto* node = new LockedListNode<T>{item, nullptr};
    MutexLock lock(list->mutex);
    listLinkLastLocked(list, node);
}

// The consumer stops after the items queued before this one.
template <typename T> void listPushStop(LockedList<T>* list) EXCLUDES(list->mutex) {
    listAppend<T>(list, nullptr);
}

// Unlinks the first item of a non-empty list; the caller holds its mutex.
template <typename T> T* listTakeHeadLocked(LockedList<T>* list) REQUIRES(list->mutex) {
    LockedListNode<T>* node = list->head;
    list->head = node->next;
    if (!list->head) {
        list->tail = nullptr;
        list->drained.notify_all();
    }
    T* item = node->item;
    delete node;
    return item;
}

// Blocks until an item is there; a null result means "stop".
template <typename T> T* listPop(LockedList<T>* list) EXCLUDES(list->mutex) {
    MutexLock lock(list->mutex);
    while (!list->head)
        lock.wait(list->notEmpty);
    return listTakeHeadLocked(list);
}

// Blocks until an item is there and none is being worked on, takes it and sets `busy`; a null
// result means "stop" (`busy` is then left set, so no producer runs items any more).
template <typename T> T* listPopClaim(LockedList<T>* list) EXCLUDES(list->mutex) {
    MutexLock lock(list->mutex);
    while (!list->head || list->busy)
        lock.wait(list->notEmpty);
    list->busy = true;
    return listTakeHeadLocked(list);
}

// Sets `busy` when nothing is queued or being worked on: the caller may then run its item
// itself, and must call listUnclaim after.
template <typename T> bool listClaimIfIdle(LockedList<T>* list) EXCLUDES(list->mutex) {
    MutexLock lock(list->mutex);
    if (list->head || list->busy) return false;
    list->busy = true;
    return true;
}

// Waits until no item is being worked on, then sets `busy` for good (a consumer that ends).
template <typename T> void listClaimForGood(LockedList<T>* list) EXCLUDES(list->mutex) {
    MutexLock lock(list->mutex);
    while (list->busy)
        lock.wait(list->idle);
    list->busy = true;
}

// Clears `busy`; a non-null `front` is put back at the head first (work the claimer could not
// finish, to be taken before anything queued meanwhile).
template <typename T>
void listUnclaim(LockedList<T>* list, T* front = nullptr) EXCLUDES(list->mutex) {
    MutexLock lock(list->mutex);
    if (front) {
        list->head = new LockedListNode<T>{front, list->head};
        if (!list->tail) list->tail = list->head;
    }
    list->busy = false;
    list->idle.notify_all();
    if (list->head) list->notEmpty.notify_all();
}

// Returns once every item has been taken (at once when the list is empty).
template <typename T> void listWaitDrained(LockedList<T>* list) EXCLUDES(list->mutex) {
    MutexLock lock(list->mutex);
    while (list->head)
        lock.wait(list->drained);
}

// Frees every node, calling `fn` (when given) on each item with the list's mutex held.
template <typename T> void listClear(LockedList<T>* list, void (*fn)(T*)) EXCLUDES(list->mutex) {
    MutexLock lock(list->mutex);
    LockedListNode<T>* node = list->head;
    while (node) {
        LockedListNode<T>* next = node->next;
        if (fn) fn(node->item);
        delete node;
        node = next;
    }
    list->head = list->tail = nullptr;
    list->drained.notify_all();
}

// Pops every item without waiting, stop items dropped; wakes waiters for the drained list.
template <typename T> std::vector<T*> listTakeAll(LockedList<T>* list) EXCLUDES(list->mutex) {
    std::vector<T*> items;
    if (!list) return items;
    MutexLock lock(list->mutex);
    while (LockedListNode<T>* node = list->head) {
        list->head = node->next;
        if (node->item) items.push_back(node->item);
        delete node;
    }
    list->tail = nullptr;
    list->drained.notify_all();
    return items;
}

// The helpers below run with the list's mutex held by the caller (or on a list no other
// thread changes). `match` and `fn` see every item in list order, each once.

// The first item, or null when the list is empty.
template <typename T> T* listFrontLocked(LockedList<T>* list) REQUIRES(list->mutex) {
    return list->head ? list->head->item : nullptr;
}

// The first item `match` accepts, or null.
template <typename T, typename Match>
T* listFindLocked(LockedList<T>* list, Match match) REQUIRES(list->mutex) {
    for (LockedListNode<T>* node = list->head; node; node = node->next)
        if (match(node->item)) return node->item;
    return nullptr;
}

template <typename T, typename Fn>
void listForEachLocked(LockedList<T>* list, Fn fn) REQUIRES(list->mutex) {
    for (LockedListNode<T>* node = list->head; node; node = node->next)
        fn(node->item);
}

// Appends at the tail; wakes the consumer on the empty-to-non-empty transition.
template <typename T> void listAppendLocked(LockedList<T>* list, T* item) REQUIRES(list->mutex) {
    listLinkLastLocked(list, new LockedListNode<T>{item, nullptr});
}

// Unlinks every item `match` accepts and hands it to `dispose`; wakes waiters for the drained
// list when it ends up empty.
template <typename T, typename Match, typename Dispose>
void listUnlinkIfLocked(LockedList<T>* list, Match match, Dispose dispose) REQUIRES(list->mutex) {
    LockedListNode<T>** link = &list->head;
    LockedListNode<T>* last = nullptr;
    while (LockedListNode<T>* node = *link) {
        if (!match(node->item)) {
            last = node;
            link = &node->next;
            continue;
        }
        *link = node->next;
        T* item = node->item;
        delete node;
        dispose(item);
    }
    list->tail = last;
    if (!list->head) list->drained.notify_all();
}

// Unlinks the first item `match` accepts and returns it (null: none); wakes waiters for the
// drained list when it ends up empty.
template <typename T, typename Match>
T* listUnlinkFirstLocked(LockedList<T>* list, Match match) REQUIRES(list->mutex) {
    LockedListNode<T>* previous = nullptr;
    for (LockedListNode<T>** link = &list->head; *link; previous = *link, link = &(*link)->next) {
        if (!match((*link)->item)) continue;
        LockedListNode<T>* node = *link;
        T* item = node->item;
        *link = node->next;
        if (list->tail == node) list->tail = previous;
        delete node;
        if (!list->head) list->drained.notify_all();
        return item;
    }
    return nullptr;
}

// Frees the list object only: owners clear it first.
template <typename T> void listDestroy(LockedList<T>* list) {
    delete list;
}
