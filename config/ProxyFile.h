#pragma once

#include "config/Config.h"

#include <string>

// Reads the proxy settings into config.network. Problems are logged and end the reading only;
// settings of proxy elements accepted before stay in force.
void readProxyFile(Config &config, const std::string &path = PROXY_CONFIG_PATH);
