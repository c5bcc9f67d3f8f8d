#pragma once

#include <exception>
#include <string>

#include "CQvtSmartPtr.h"
#include "Object.h"

// Where connectors and message processors report their failures.
class ErrorHandler {
  public:
    virtual ~ErrorHandler() {}
    virtual void HandleError(const std::string& message, const std::exception& e) = 0;
    // source is the failed Connector or MessageProcessor.
    virtual void HandleFatalError(const CQvtSmartPtr<Object>& source, const std::string& message,
                                  const std::exception& e) = 0;
};
