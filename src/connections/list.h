// Intrusive circular doubly linked lists with the head as sentinel. Every node lives inside a
// packed pool block, so the link itself is packed (alignment 1) and may sit at any address.
#pragma once

#pragma pack(push, 1)
struct ListLink {
    ListLink* next;
    ListLink* prev;
};
#pragma pack(pop)
static_assert(sizeof(ListLink) == 16, "two pointers");

inline void listInit(ListLink* head) {
    head->next = head;
    head->prev = head;
}

inline bool listEmpty(const ListLink* head) { return head->next == head; }

// Appends `node` at the tail of the list headed by `head`.
inline void listAppend(ListLink* head, ListLink* node) {
    node->next = head;
    node->prev = head->prev;
    head->prev->next = node;
    head->prev = node;
}

inline void listUnlink(ListLink* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}
