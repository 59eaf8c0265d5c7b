// PLACEHOLDER until the launcher lands; its owner deletes this file.
#include "shell/launcher.h"

struct GameLauncher::Impl {};
GameLauncher::GameLauncher(bm_server*) : m_impl(nullptr) {}
GameLauncher::~GameLauncher() = default;
bool GameLauncher::launch_browser(const std::string&, const std::string&) { return false; }
std::string url_append_query(const std::string& url, const std::string&) { return url; }
