/*
 * A component enters its owner's list when built; destroying it first frees its own components,
 * newest first, and then takes it out of its owner's list, so that list never keeps it.
 */
#include "core/Components.h"

#include <algorithm>

namespace tarpelo {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    DestroyComponents();
    if (owner_) {
        auto& siblings = owner_->components_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

void TComponent::DestroyComponents() {
    while (!components_.empty()) {
        TComponent* last = components_.back();
        components_.pop_back();
        last->owner_ = nullptr;  // already removed from this list
        delete last;
    }
}

}  // namespace tarpelo
