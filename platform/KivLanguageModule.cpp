// Stand-in for the product's language module libkivlng.so. The first language
// interface gives the language module the daemons use; the second gives the
// minimal stand-in object.
//
// InitializeFromFolder reads the translations of detection names from the
// file "detection-names.txt" in the folder, one "name<TAB>text" a line (empty
// lines skipped); the folder must exist, the file may be missing. A name
// without a translation is shown as it is.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include "base/KivBasResult.h"
#include "base/KivObjectFactory.h"
#include "base/daemon/IKivLanguageModule.h"
#include "platform/KivStandInModule.h"

namespace {

const KivBasGuid* const kServed[] = {
    &KIV_IID_LANGUAGE_2,
};

constexpr const char* kTranslationsFile = "detection-names.txt";

class KivStandInLanguageModule final : public IKivLanguageModule {
public:
    int InitializeFromFolder(const char* folder, int, int) override
    {
        if (folder == nullptr) {
            return KIV_E_INVALID_ARG;
        }
        struct stat status;
        if (stat(folder, &status) != 0) {
            return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
        }
        if (!S_ISDIR(status.st_mode)) {
            return KIV_E_DIRECTORY_NOT_FOUND;
        }
        try {
            std::map<std::string, std::string> read;
            std::ifstream file(std::string(folder) + "/" + kTranslationsFile);
            std::string line;
            while (file && std::getline(file, line)) {
                if (line.empty()) {
                    continue;
                }
                const std::string::size_type tab = line.find('\t');
                if (tab == std::string::npos || tab == 0) {
                    return KIV_E_INVALID_DATA;
                }
                read[line.substr(0, tab)] = line.substr(tab + 1);
            }
            if (file.bad()) {
                return KIV_E_FAILED;
            }
            m_translations.swap(read);
            return KIV_OK;
        } catch (const std::bad_alloc&) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    int TranslateDetectionName(const char* detection, KivBasStringBase<char>& text) override
    {
        if (detection == nullptr) {
            return KIV_E_INVALID_ARG;
        }
        try {
            const auto found = m_translations.find(detection);
            return text.Assign(found != m_translations.end() ? found->second.c_str() : detection);
        } catch (const std::bad_alloc&) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    int Release() override
    {
        delete this;
        return KIV_OK;
    }

private:
    ~KivStandInLanguageModule() = default;

    std::map<std::string, std::string> m_translations;
};

}  // namespace

KIV_MODULE_ENTRY_POINT int GetKivObject(KivBasGuid interfaceId, void** object)
{
    if (object != nullptr && interfaceId.Equal(KIV_IID_LANGUAGE_1)) {
        // Counted with the module's other objects, so a later creation number
        // shows that this load made it.
        detail::KivStandInCountCreation();
        IKivLanguageModule* module = new (std::nothrow) KivStandInLanguageModule;
        *object = module;
        return module != nullptr ? KIV_OK : KIV_E_OUT_OF_MEMORY;
    }
    return detail::KivStandInGetObject("libkivlng.so", kServed, sizeof(kServed) / sizeof(kServed[0]),
                                       interfaceId, object);
}
