#include "scope_server.h"

#include "control.h"
#include "kit_control.h"
#include "page_server.h"
#include "pictures.h"
#include "view.h"

namespace quelbrin_scope {

namespace {

// The time base of a module whose rate is not known yet (none declared, none measured).
constexpr double DEFAULT_RATE = 100000;

std::vector<Feed*> WithRate(std::vector<Feed*> feeds, const std::optional<double>& rate) {
    if (rate) {
        for (auto* feed : feeds) {
            feed->SetRate(*rate);
        }
    }
    return feeds;
}

} // namespace

struct ScopeServer::Impl {
    Impl(std::vector<Feed*> f, const ServerOptions& o)
        : feeds(WithRate(std::move(f), o.rate)), pageRate(o.rate.value_or(DEFAULT_RATE)),
          // Who serves the modules, as the kit says: one kit for the whole process.
          control(feeds, view, quelbrin_tool::ServingKit(), {pageRate, o.recordFolder}),
          pages({o.address, o.port, o.stalledSeconds},
                {[this] { return control.Hello(); },
                 [this](const std::string& payload, bool isText, uint32_t& measured) {
                     return control.Answer(payload, isText, measured);
                 }}),
          pictures(feeds, view, pageRate, pages) {}

    const std::vector<Feed*> feeds;
    const double pageRate;
    SharedView view;
    Control control;
    PageServer pages;
    Pictures pictures;
    bool started = false;
};

ScopeServer::ScopeServer(std::vector<Feed*> feeds, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(feeds), options)) {}

ScopeServer::~ScopeServer() { Stop(); }

void ScopeServer::CheckAddress(const std::string& address) { PageServer::CheckAddress(address); }

void ScopeServer::Start() {
    impl_->pages.Start();
    impl_->pictures.Start();
    impl_->started = true;
}

void ScopeServer::Stop() {
    if (!impl_->started) {
        return;
    }
    impl_->started = false;
    // No picture is made for a server that has closed its pages.
    impl_->pictures.Stop();
    impl_->pages.Stop();
}

uint16_t ScopeServer::Port() const { return impl_->pages.Port(); }
bool ScopeServer::Exposed() const { return impl_->pages.Exposed(); }
const std::string& ScopeServer::Token() const { return impl_->pages.Token(); }
std::string ScopeServer::Url() const { return impl_->pages.Url(); }

} // namespace quelbrin_scope
