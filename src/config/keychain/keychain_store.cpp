#include "config/keychain/keychain_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/qt/ui_thread.h"

namespace tovira {
namespace {

// What one finished (or abandoned) job reported.
struct JobResult {
  bool finished = false;
  QKeychain::Error error = QKeychain::OtherError;
  std::string error_text;
  std::string secret;
};

// Runs a heap-allocated job to its end on the current thread, at most `timeout_seconds`.
// A job that outlives its time limit is left to delete itself when it finally finishes, so no
// callback ever reaches a destroyed object.
JobResult run_job(QKeychain::Job* job, double timeout_seconds,
                  const std::function<void(QKeychain::Job&, JobResult&)>& collect) {
  JobResult result;
  job->setAutoDelete(false);
  job->setInsecureFallback(false);

  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
    result.finished = true;
    result.error = done->error();
    result.error_text = done->errorString().toStdString();
    if (result.error == QKeychain::NoError) {
      collect(*done, result);
    }
    loop.quit();
  });
  job->start();
  if (!result.finished) {
    timer.start(static_cast<int>(timeout_seconds * 1000.0));
    loop.exec();
  }
  if (result.finished) {
    delete job;
  } else {
    // Disconnecting from the loop happens when `loop` goes; the job frees itself once done.
    job->setAutoDelete(true);
    result.error_text = "the credential store did not answer in time";
  }
  return result;
}

// Runs `operation` on the application's thread and waits for it, at most `timeout_seconds`.
JobResult on_application_thread(double timeout_seconds, std::function<JobResult()> operation) {
  JobResult failed;
  if (QCoreApplication::instance() == nullptr) {
    failed.error_text = "no application object: the credential store needs a QCoreApplication";
    return failed;
  }
  // Shared, since an operation that outlives the wait still writes its result somewhere.
  auto result = std::make_shared<JobResult>();
  // The application thread has its own time limit per job; allow it that plus some slack.
  const auto failure = run_on_ui_thread(
      [result, operation = std::move(operation)]() -> std::optional<std::string> {
        *result = operation();
        return std::nullopt;
      },
      timeout_seconds * 2.0 + 1.0);
  if (failure) {
    failed.error_text = "the credential store did not answer in time";
    return failed;
  }
  return *result;
}

CredentialOutcome outcome_of(const JobResult& result, bool missing_is_ok) {
  if (result.finished && result.error == QKeychain::NoError) {
    return {true, ""};
  }
  if (result.finished && missing_is_ok && result.error == QKeychain::EntryNotFound) {
    return {true, ""};
  }
  return {false, result.error_text.empty() ? "credential store error" : result.error_text};
}

}  // namespace

KeychainStore::KeychainStore() : KeychainStore(Options{}) {}

KeychainStore::KeychainStore(Options options) : options_(std::move(options)) {}

CredentialRead KeychainStore::read(const std::string& profile) {
  const Options options = options_;
  const JobResult result = on_application_thread(options.timeout_seconds, [options, profile] {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(options.service));
    job->setKey(QString::fromStdString(profile));
    return run_job(job, options.timeout_seconds, [](QKeychain::Job& done, JobResult& out) {
      out.secret = static_cast<QKeychain::ReadPasswordJob&>(done).textData().toStdString();
    });
  });
  CredentialRead read;
  if (result.finished && result.error == QKeychain::NoError) {
    read.secret = result.secret;
  } else if (result.finished && result.error == QKeychain::EntryNotFound) {
    read.not_found = true;
  } else {
    read.failure = result.error_text.empty() ? "credential store error" : result.error_text;
  }
  return read;
}

CredentialOutcome KeychainStore::write(const std::string& profile, const std::string& secret) {
  const Options options = options_;
  return outcome_of(on_application_thread(options.timeout_seconds,
                                          [options, profile, secret] {
                                            auto* job = new QKeychain::WritePasswordJob(
                                                QString::fromStdString(options.service));
                                            job->setKey(QString::fromStdString(profile));
                                            job->setTextData(QString::fromStdString(secret));
                                            return run_job(job, options.timeout_seconds,
                                                           [](QKeychain::Job&, JobResult&) {});
                                          }),
                    /*missing_is_ok=*/false);
}

CredentialOutcome KeychainStore::remove(const std::string& profile) {
  const Options options = options_;
  return outcome_of(on_application_thread(options.timeout_seconds,
                                          [options, profile] {
                                            auto* job = new QKeychain::DeletePasswordJob(
                                                QString::fromStdString(options.service));
                                            job->setKey(QString::fromStdString(profile));
                                            return run_job(job, options.timeout_seconds,
                                                           [](QKeychain::Job&, JobResult&) {});
                                          }),
                    /*missing_is_ok=*/true);
}

std::shared_ptr<CredentialStore> make_keychain_store() {
  return std::make_shared<KeychainStore>();
}

}  // namespace tovira
