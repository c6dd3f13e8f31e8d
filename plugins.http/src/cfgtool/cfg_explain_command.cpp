/*
 * Turns the parsed options into one report: the file is loaded, the request explained and the
 * result written to out as JSON or text.
 */
#include "cfg_explain_command.h"

#include "cfg_explain.h"
#include "cfg_explain_print.h"
#include "ov_config_parser_check.h"

int runExplainCommand(const ExplainOptions& options, FILE* out, FILE* err) {
    ConfigCheck check(options.configFile);
    const bool loaded = check.run();
    if (!loaded) {
        // Each diagnostic gets its own line on err, so out stays empty when loading fails.
        for (const Diagnostic& diagnostic : check.diagnostics())
            std::fprintf(err, "%s\n", formatDiagnostic(check.fileName(), diagnostic).c_str());
        return 1;
    }
    Explanation explanation;
    std::string problem;
    if (!explainRequest(check.config(), options, explanation, problem)) {
        std::fprintf(err, "orvane-cfg: %s\n", problem.c_str());
        return 2;
    }
    if (options.json)
        printExplanationJson(explanation, out);
    else
        printExplanationText(explanation, out);
    return 0;
}
