/*
 * Supplies a login item service that reports notFound and throws from both registration calls, so
 * callers meet this desktop through the ordinary interface.
 */
#include "platform/desktop/LoginItems.hpp"

#include <cerrno>
#include <system_error>

namespace plovtern {
namespace {

class UnknownApplicationLoginItems final : public LoginItems {
public:
    LoginItemStatus status() const override { return LoginItemStatus::notFound; }
    void registerApplication() override { refuse(); }
    void unregisterApplication() override { refuse(); }

private:
    [[noreturn]] static void refuse() {
        // The generic category lets callers compare the code with
        // std::errc::no_such_file_or_directory.
        throw std::system_error(ENOENT, std::generic_category(),
                                "The login item service does not know this application");
    }
};

}  // namespace

std::shared_ptr<LoginItems> LoginItems::system() { return std::make_shared<UnknownApplicationLoginItems>(); }

}  // namespace plovtern
