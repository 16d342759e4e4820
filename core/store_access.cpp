// The access-control rows of the configuration database: the password's hash and the API
// tokens' hashes. Only hashes are stored; the texts they come from never reach the file.
#include "core/sqlite.h"
#include "core/store.h"

namespace velmora::core {

Result<std::string> Store::GetPasswordHash() {
  auto guard = lock();
  auto s = db_->Prepare("SELECT password_hash FROM access_settings WHERE id = 1");
  if (!s) return std::unexpected(s.error());
  auto step = s->Step();
  if (!step) return std::unexpected(step.error());
  return *step ? s->Text(0) : std::string();
}

Status Store::SetPasswordHash(const std::string& hash) {
  auto guard = lock();
  auto s = db_->Prepare("INSERT OR REPLACE INTO access_settings (id, password_hash) VALUES (1, ?)");
  if (!s) return std::unexpected(s.error());
  s->BindAll(hash);
  return s->Exec();
}

Result<int64_t> Store::CreateToken(const std::string& name, const std::string& tokenHash,
                                   const std::string& createdAt) {
  auto guard = lock();
  auto s = db_->Prepare("INSERT INTO api_tokens (name, token_hash, created_at) VALUES (?, ?, ?)");
  if (!s) return std::unexpected(s.error());
  s->BindAll(name, tokenHash, createdAt);
  if (auto st = s->Exec(); !st) return std::unexpected(st.error());
  return db_->LastInsertID();
}

Result<std::vector<ApiToken>> Store::ListTokens() {
  auto guard = lock();
  auto s = db_->Prepare("SELECT id, name, created_at FROM api_tokens ORDER BY id");
  if (!s) return std::unexpected(s.error());
  std::vector<ApiToken> tokens;
  for (;;) {
    auto step = s->Step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return tokens;
    tokens.push_back(ApiToken{s->Int(0), s->Text(1), s->Text(2)});
  }
}

Result<int64_t> Store::TokenByHash(const std::string& tokenHash) {
  auto guard = lock();
  auto s = db_->Prepare("SELECT id FROM api_tokens WHERE token_hash = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(tokenHash);
  auto step = s->Step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return Fail("sql: no rows in result set", ErrorKind::NotFound);
  return s->Int(0);
}

Status Store::DeleteToken(int64_t id) {
  auto guard = lock();
  auto found = db_->Prepare("SELECT 1 FROM api_tokens WHERE id = ?");
  if (!found) return std::unexpected(found.error());
  found->BindAll(id);
  auto step = found->Step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return Fail("sql: no rows in result set", ErrorKind::NotFound);
  auto s = db_->Prepare("DELETE FROM api_tokens WHERE id = ?");
  if (!s) return std::unexpected(s.error());
  s->BindAll(id);
  return s->Exec();
}

}  // namespace velmora::core
