/*
 * Gives the paths and timeouts of the network layer their defaults, at program start and again in
 * reset. URLFetcher reads them when it is set up, when a session is built and when the handshake
 * timer is armed, so a change counts only for what comes after it.
 */
#include "net/NetParameters.h"

#include "net/CredentialStore.h"
#include "net/DeviceIdentity.h"
#include "net/URLFetcher.h"

#include <cstdlib>

namespace {

constexpr int READ_TIMEOUT = 120;     // seconds
constexpr int CONNECT_TIMEOUT = 180;  // seconds

}  // namespace

std::string NetParameters::s_sCpuInfoPath = CPUINFO_PATH;
std::vector<std::string> NetParameters::s_vSecretDataPaths = ::secretDataPaths();
std::string NetParameters::s_sCredentialsPath = CREDENTIALS_FILE_PATH;
int NetParameters::s_iReadTimeout = READ_TIMEOUT;
int NetParameters::s_iConnectTimeout = CONNECT_TIMEOUT;

void NetParameters::reset()
{
    s_sCpuInfoPath = CPUINFO_PATH;
    s_vSecretDataPaths = ::secretDataPaths();
    s_sCredentialsPath = CREDENTIALS_FILE_PATH;
    s_iReadTimeout = READ_TIMEOUT;
    s_iConnectTimeout = CONNECT_TIMEOUT;
    URLFetcher::s_bInitialized = false;
    URLFetcher::s_settings = NetworkSettings();
    URLFetcher::s_sUserAgent.clear();
    URLFetcher::s_defaultCredentials.clear();
    URLFetcher::s_sSerial.clear();
    URLFetcher::s_sRevision.clear();
    URLFetcher::s_platform = PLATFORM_UNKNOWN;
}

#ifdef UPDATER_TEST_SEAMS
void NetParameters::applyTestEnvironment()
{
    static const struct {
        const char *name;
        int *value;
    } s_variables[] = {{"UPDATER_TEST_READ_TIMEOUT", &s_iReadTimeout},
                       {"UPDATER_TEST_CONNECT_TIMEOUT", &s_iConnectTimeout}};
    for (const auto &variable : s_variables) {
        const char *text = getenv(variable.name);
        // An unset variable, text without a leading number, zero and a negative number all fail
        // the test below, so the timeout keeps its value; "5" gives five seconds.
        const int seconds = text != nullptr ? atoi(text) : 0;
        if (seconds > 0)
            *variable.value = seconds;
    }
}
#endif
