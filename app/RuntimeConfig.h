// The runtime description fetched from the platform service; all fields are
// empty until it has been read.
#pragma once

#include <string>

struct RuntimeConfig {
  std::string name;
  std::string version;
  std::string process_name;
  std::string install_url;
  std::string download_url;
  std::string download_url_with_framework;
  std::string download_url_net;
  std::string download_url_net_with_framework;
  std::string download_url_x64;
  std::string banner_url;
  std::string oiap_url;
  std::string md5;
  std::string history_md5_32;
  std::string md5_64;
  std::string history_md5_64;
  std::string filesize;
  std::string netfx_minver;
  std::string netfxlite_url;
  std::string languages;
  std::string Url_Jump;
  std::string install_error_url;
  std::string custom_install_path;
  std::string is_allow_install_admin_path;
};
