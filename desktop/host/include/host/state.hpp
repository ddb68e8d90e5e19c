// Managed state: at most one value per type, registered once and shared by every holder of the app.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace host {

class StateRegistry {
  public:
    // Registers `value` under T. An earlier value of T stays and false is returned.
    template <class T>
    bool manage(T value) {
        auto stored = std::make_shared<T>(std::move(value));
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(stored)).second;
    }

    // Registers a T built from `args` (for values that cannot move, such as those holding a lock).
    template <class T, class... Args>
    bool emplace(Args&&... args) {
        std::lock_guard lock(mutex_);
        auto key = std::type_index(typeid(T));
        if (values_.contains(key)) {
            return false;
        }
        values_.emplace(key, std::make_shared<T>(std::forward<Args>(args)...));
        return true;
    }

    // The value registered under T, or null when none ever was.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace host
