/*
 * Sorts a start-up failure into one of two alert codes and turns a code into alert texts; the
 * texts are literals, so the returned views never dangle.
 */
#include "src/storage/startup_alert.hpp"

#include "base/failure.hpp"

namespace quorvel::storage {

std::string_view startup_alert_code(const std::exception& error) {
  const std::string code = failure_code(error);
  // "LOCAL_DATA_KEYCHAIN_UNAVAILABLE" is named in full because the prefix test looks only at the
  // start.
  if (code.starts_with("KEYCHAIN_") || code == "LOCAL_DATA_KEYCHAIN_UNAVAILABLE" || code == "LOCAL_DATA_KEY_INVALID")
    return "KEYCHAIN_UNAVAILABLE";
  return "LOCAL_STORAGE_UNAVAILABLE";
}

StartupAlert startup_alert(std::string_view code) {
  if (code == "LOCAL_STORAGE_UNAVAILABLE")
    return {"阔维无法打开本地存储", "原有数据已保留。请检查本机磁盘和文件访问权限，然后重新打开应用。", "关闭"};
  return {"阔维无法读取本机安全凭据",
          "请解锁登录钥匙串，并允许当前签名的阔维访问原有凭据，然后重新打开应用。原有账户和本地数据已保留，请勿删除钥匙"
          "串项目。",
          "关闭"};
}

}  // namespace quorvel::storage
