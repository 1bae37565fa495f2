#include "app/core/NotificationCenter.h"

#include <algorithm>

#include "app/core/Dispatch.h"

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter center;
    return center;
}

int NotificationCenter::observe(const std::string& name, Observer observer) {
    std::lock_guard lock(mutex_);
    entries_.push_back({nextToken_, name, std::move(observer)});
    return nextToken_++;
}

void NotificationCenter::remove(int token) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(const std::string& name, std::any object) {
    Dispatch::main([this, name, object = std::move(object)] {
        // Observers are looked up when the notification is delivered, so one
        // removed meanwhile is not called, and an observer may add or remove
        // others while it runs.
        std::vector<Observer> observers;
        {
            std::lock_guard lock(mutex_);
            for (const Entry& e : entries_)
                if (e.name == name) observers.push_back(e.observer);
        }
        for (const Observer& observer : observers) observer(object);
    });
}
