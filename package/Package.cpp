#include "package/Package.h"

#include <string_view>

std::string Package::label() const
{
    std::string text(m_sName.view());
    text += '-';
    text += m_evr.toString();
    return text;
}

std::string Package::localPath() const
{
    const std::string_view location = m_sLocation.view();
    std::string path(m_sPackageDir.view());
    path += location.substr(location.rfind('/') + 1);
    return path;
}
