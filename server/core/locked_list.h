// The one container of the daemon: a singly linked list of item pointers under one mutex,
// used for every queue between threads and every shared list.
//
// A null item is the stop signal of a consumer. Users that look items up by key lock `mutex`
// themselves and walk from `head`; unlinking such a node signals nothing.
#pragma once

#include <condition_variable>
#include <mutex>

template <typename T> struct LockedListNode {
    T* item;
    LockedListNode* next;
};

template <typename T> struct LockedList {
    std::mutex mutex;
    std::condition_variable notEmpty; // signalled when an item arrives in an empty list
    std::condition_variable drained;  // signalled when the last item is taken, or on clear
    LockedListNode<T>* head = nullptr;
};

template <typename T> LockedList<T>* listCreate() {
    return new LockedList<T>();
}

// Appends at the tail; wakes the consumer only on the empty-to-non-empty transition.
template <typename T> void listAppend(LockedList<T>* list, T* item) {
    auto* node = new LockedListNode<T>{item, nullptr};
    std::lock_guard<std::mutex> lock(list->mutex);
    if (!list->head) {
        list->head = node;
        list->notEmpty.notify_one();
        return;
    }
    LockedListNode<T>* last = list->head;
    while (last->next)
        last = last->next;
    last->next = node;
}

// The consumer stops after the items queued before this one.
template <typename T> void listPushStop(LockedList<T>* list) {
    listAppend<T>(list, nullptr);
}

// Blocks until an item is there; a null result means "stop".
template <typename T> T* listPop(LockedList<T>* list) {
    std::unique_lock<std::mutex> lock(list->mutex);
    while (!list->head)
        list->notEmpty.wait(lock);
    LockedListNode<T>* node = list->head;
    list->head = node->next;
    if (!list->head) list->drained.notify_all();
    T* item = node->item;
    delete node;
    return item;
}

// Returns once every item has been taken (at once when the list is empty).
template <typename T> void listWaitDrained(LockedList<T>* list) {
    std::unique_lock<std::mutex> lock(list->mutex);
    while (list->head)
        list->drained.wait(lock);
}

// Frees every node, calling `fn` (when given) on each item with the list's mutex held.
template <typename T> void listClear(LockedList<T>* list, void (*fn)(T*)) {
    std::lock_guard<std::mutex> lock(list->mutex);
    LockedListNode<T>* node = list->head;
    while (node) {
        LockedListNode<T>* next = node->next;
        if (fn) fn(node->item);
        delete node;
        node = next;
    }
    list->head = nullptr;
    list->drained.notify_all();
}

// Frees the list object only: owners clear it first.
template <typename T> void listDestroy(LockedList<T>* list) {
    delete list;
}
