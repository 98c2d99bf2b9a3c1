// Objects and owned components: the ownership model every window, module and component
// follows. An owner frees the components created with it, the last created first.
#pragma once

#include <functional>
#include <vector>

#include "core/SysUtils.h"

namespace tarpelo {

class TObject {
public:
    virtual ~TObject() = default;
    virtual const wchar_t* ClassName() const { return L"TObject"; }
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TComponent : public TObject {
public:
    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    const wchar_t* ClassName() const override { return L"TComponent"; }

    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int i) const { return components_.at(static_cast<size_t>(i)); }
    // Frees the owned components, the last created first. Owners whose members point at
    // their components call this early in their own destructor.
    void DestroyComponents();
    String Name;

private:
    TComponent* owner_;
    std::vector<TComponent*> components_;
};

}  // namespace tarpelo
