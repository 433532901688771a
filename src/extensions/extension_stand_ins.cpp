// Stand-ins for the generation extensions until their networks land: they
// never take part in a generation, and a context that asks for one fails to
// build with a message.
#include <memory>
#include <string>

#include "core/log.h"
#include "extensions/generation_extension.h"

namespace {

// Fills the two extension slots with an object that takes no part in generation, since is_enabled
// is always false. The only decision is in init, which asks the predicate given at construction
// whether the context wants the extension, and fails with a logged message if it does. Otherwise
// init and prepare_condition report success and change nothing.
class ExtensionStandIn : public GenerationExtension {
public:
    ExtensionStandIn(ModelComponent component, const char* name, bool (*requested)(const GenerationExtensionInitContext&))
        : component_(component), name_(name), requested_(requested) {}

    ModelComponent component() const override { return component_; }
    bool is_enabled() const override { return false; }
    bool init(const GenerationExtensionInitContext& context) override {
        if (requested_(context)) {
            LOG_ERROR("%s is not built yet", name_);
            return false;
        }
        return true;
    }
    void reset_runtime_condition() override {}
    bool prepare_condition(GenerationExtensionConditionContext&) override { return true; }

private:
    ModelComponent component_;
    // Kept as a bare pointer, so the text must outlive the object; both callers pass string
    // literals.
    const char* name_;
    // A plain function pointer, so the lambdas below must stay without captures.
    bool (*requested_)(const GenerationExtensionInitContext&);
};

} // namespace

std::shared_ptr<GenerationExtension> create_photomaker_extension() {
    return std::make_shared<ExtensionStandIn>(ModelComponent::PhotoMaker, "PhotoMaker",
                                              [](const GenerationExtensionInitContext& context) {
                                                  return context.photo_maker_loaded;
                                              });
}

std::shared_ptr<GenerationExtension> create_pulid_extension() {
    return std::make_shared<ExtensionStandIn>(ModelComponent::PuLID, "PuLID",
                                              [](const GenerationExtensionInitContext& context) {
                                                  // A missing configuration, a null path and an empty
                                                  // path all count as not requested, so init succeeds
                                                  // for them.
                                                  const char* path = context.config != nullptr
                                                                         ? context.config->pulid_weights_path
                                                                         : nullptr;
                                                  return path != nullptr && path[0] != '\0';
                                              });
}
