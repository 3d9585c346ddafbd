/*
 * Builds a package's printable label from its name and EVR.
 */
#include "package/Package.h"

std::string Package::label() const
{
    std::string text(m_sName.view());
    text += '-';
    text += m_evr.toString();
    return text;
}
