// The support session that sends an error report: the ticket's title, text
// and the user's contact; the temporary storage credentials of the support
// service; the uploads through the object-storage client; the ticket.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/CBaseReporter.h"

class CSupportReporter : public CBaseReporter {
 public:
  CSupportReporter() = default;
  ~CSupportReporter() override = default;

  // Keeps the three texts and logs the contact and the text (the user's own
  // words, into the user's own log).
  void SetReport(const std::string& title, const std::string& contents, const std::string& contact);

  bool PrepareStorage() override;
  bool UploadFile(const std::string& localPath, const std::string& objectName) override;
  bool SubmitReport(const std::vector<std::string>& uploadedPaths, const std::string& fileType) override;

  // The ticket document, compact, for the files given as (local path,
  // object size). Pure apart from the members; for tests.
  std::string BuildTicket(const std::vector<std::pair<std::string, uint64_t>>& files,
                          const std::string& fileType) const;

  // Opens a file of the user's folders for reading: every folder of the
  // path without following a link, the file itself a regular file, not a
  // link, owned by the acting user or root. -1 when any of that fails.
  static int OpenUserFile(const std::string& path);

 private:
  std::string title_;
  std::string contents_;
  std::string contact_;
  std::map<std::string, uint64_t> uploadedSizes_;  // local path -> bytes stored
};
