#include "concurrency/context_inbox.hpp"

#include <boost/asio/post.hpp>

namespace tarnwick::concurrency {

namespace {

// The list taken from the inbox, oldest first.
template <class Item>
Item* oldest_first(Item* newest, Item* Item::*next) {
    Item* out = nullptr;
    while (newest) {
        Item* following = newest->*next;
        newest->*next = out;
        out = newest;
        newest = following;
    }
    return out;
}

}  // namespace

ContextInbox::ContextInbox(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), ctx_(static_cast<asio::io_context&>(ctx)) {}

// Items pushed after the shutdown (by a thread that finished late) are let go
// with the inbox; the drain posted for them is dropped unrun by the context.
ContextInbox::~ContextInbox() {
    ServiceLookup<ContextInbox>::forget_all();
    discard_all(head_.exchange(nullptr, std::memory_order_acquire));
}

void ContextInbox::push(Item& item) {
    Item* old = head_.load(std::memory_order_relaxed);
    do {
        item.next_ = old;
    } while (!head_.compare_exchange_weak(old, &item, std::memory_order_release, std::memory_order_relaxed));
    // The first of a batch: no drain is pending, so one is posted. It holds
    // the context's work count for the items linked behind it.
    if (!old) post_in_room(ctx_.get_executor(), drain_room_, nullptr, [this] { drain(); });
}

void ContextInbox::drain() {
    Item* list = oldest_first(head_.exchange(nullptr, std::memory_order_acquire), &Item::next_);
    // A completion that throws leaves the rest to a drain of their own.
    struct Rest {
        ContextInbox& inbox;
        Item*& list;
        ~Rest() {
            while (list) {
                Item* item = list;
                list = item->next_;
                inbox.push(*item);
            }
        }
    } rest{*this, list};
    while (list) {
        Item* item = list;
        list = item->next_;
        item->deliver();
    }
}

void ContextInbox::shutdown() { discard_all(head_.exchange(nullptr, std::memory_order_acquire)); }

void ContextInbox::discard_all(Item* newest) {
    Item* list = oldest_first(newest, &Item::next_);
    while (list) {
        Item* item = list;
        list = item->next_;
        item->discard();
    }
}

}  // namespace tarnwick::concurrency
