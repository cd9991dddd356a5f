// Intrusive singly linked list: the link is a member of the element, so
// linking never allocates. A list is the pointer to its first link, null when
// empty; CONTAINING_RECORD finds the element from its link.
#pragma once

#include <ntdef.h>

struct CListLink {
    CListLink* next;
};

class CList {
public:
    // Attaches link at the end. Walks the list: lists here hold at most a few
    // hundred elements.
    static void Append(CListLink*& head, CListLink* link) {
        link->next = nullptr;
        if (!head) {
            head = link;
            return;
        }
        CListLink* last = head;
        while (last->next)
            last = last->next;
        last->next = link;
    }

    // Unlinks and returns the first element, null when the list is empty.
    static CListLink* PopFront(CListLink*& head) {
        CListLink* first = head;
        if (first) {
            head = first->next;
            first->next = nullptr;
        }
        return first;
    }

    // Unlinks link if it is in the list and returns the head to store. A removed
    // head keeps its next; an element removed further on has it cleared.
    static CListLink* Remove(CListLink* head, CListLink* link) {
        if (!head || !link)
            return head;
        if (head == link)
            return link->next;
        for (CListLink* previous = head; previous->next; previous = previous->next) {
            if (previous->next == link) {
                previous->next = link->next;
                link->next = nullptr;
                break;
            }
        }
        return head;
    }

    static ULONG Count(const CListLink* head) {
        ULONG count = 0;
        for (; head; head = head->next)
            count++;
        return count;
    }

    static CListLink* Next(const CListLink* link) { return link->next; }
};
