/*
 * Supplies the application's name, release and build as strings; without a QUENLO_VERSION from the
 * build, the release reads "0".
 */
#include "catalogue/BundleInfo.h"

#include "catalogue/ServerInfo.h"

#ifndef QUENLO_VERSION
#define QUENLO_VERSION "0"
#endif

namespace ql {

std::string BundleInfo::displayName() { return "Quenlo"; }
std::string BundleInfo::shortVersion() { return QUENLO_VERSION; }
std::string BundleInfo::version() { return std::to_string(ServerInfo::kCurrentVersion); }

}  // namespace ql
