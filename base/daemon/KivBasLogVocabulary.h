// The words of the log configuration: section types, keys and values that the
// log manager, loggers, layouts and appenders read and write, in one place so
// that what one of them writes the others read back.
#pragma once

namespace KivBasLogWords {

// Key of every section, and its values.
constexpr const char* Type = "Type";
constexpr const char* TypeLogger = "Logger";
constexpr const char* TypeAppender = "Appender";
constexpr const char* TypeLayout = "Layout";

// Loggers.
constexpr const char* RootName = "root";
constexpr const char* DisableDefaultAppenders = "DisableDefaultAppenders";
constexpr const char* AddAppenders = "AddAppenders";
constexpr const char* Severity = "Severity";
constexpr const char* Additive = "Additive";
// The two separators of an "AddAppenders" list.
constexpr const char* AppenderSeparators = ";,";

// Appenders.
constexpr const char* AppenderType = "AppenderType";
constexpr const char* Layout = "Layout";
constexpr const char* BreakSeverity = "BreakSeverity";
constexpr const char* FileName = "FileName";
constexpr const char* ImmediateWrite = "ImmediateWrite";
constexpr const char* FilesCount = "FilesCount";
constexpr const char* Size = "Size";
constexpr const char* Target = "Target";
constexpr const char* Facility = "Facility";
constexpr const char* Ident = "Ident";
constexpr const char* AppenderSyslog = "Syslog";
constexpr const char* AppenderRollingFile = "RollingFile";
constexpr const char* AppenderSharedFile = "SharedFile";
constexpr const char* AppenderFile = "File";
constexpr const char* AppenderConsole = "Console";
constexpr const char* AppenderNull = "Null";
constexpr const char* TargetStandardError = "System.err";
constexpr const char* TargetStandardOutput = "System.out";

// Layouts.
constexpr const char* LayoutType = "LayoutType";
constexpr const char* LayoutStandard = "Standard";
constexpr const char* LayoutCustom = "Custom";
constexpr const char* LayoutFw = "Fw";
constexpr const char* Format = "Format";
constexpr const char* Header = "Header";
constexpr const char* Footer = "Footer";
constexpr const char* DefaultLayoutName = "defaultLayout";
// The fixed pattern of an "Fw" layout.
constexpr const char* FwPattern = "%date %time %hostname %msg";

// Boolean words.
constexpr const char* No = "no";
constexpr const char* Yes = "yes";
constexpr const char* False = "false";
constexpr const char* True = "true";

}  // namespace KivBasLogWords
