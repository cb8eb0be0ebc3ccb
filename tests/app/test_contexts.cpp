// The services on the narrow contexts they take, with no dispatcher around them: the session that
// names the operator of log rows, the catalogue on a workspace, the run form of the run state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/accounts/session.h"
#include "app/catalogue/catalogue.h"
#include "app/runs/run_state.h"
#include "app/runs/run_workers.h"
#include "app_fixture.h"
#include "common/csv.h"
#include "support/tempdir.h"

namespace {

using apptest::json;

class Contexts : public ::testing::Test {
protected:
    Contexts() { tmp.write_bytes("cfgs/config.json", cf::dump_json(apptest::sample_document(), 2)); }

    // The operator column of every row of the log (the header left out).
    std::vector<std::string> operators() const {
        std::vector<std::string> out;
        const auto rows = cf::csv_parse(tmp.read_bytes("localdata/oprators.csv"));
        for (std::size_t i = 1; i < rows.size(); ++i) out.push_back(rows[i][0]);
        return out;
    }

    testsupport::TempDir tmp;
};

TEST_F(Contexts, CatalogueOnAWorkspaceLogsForTheAdmittedOperatorOfItsThread) {
    app::Session session(tmp.path());
    const app::Workspace ws{tmp.path(), session};
    const json config = {{"startDate", "2024-01-02"}, {"endDate", "2024-01-31"}};

    // Outside an admitted call, nobody logged in: the row names nobody.
    EXPECT_EQ(app::save_strategy_config(ws, config, "a.json")["success"], true);
    {
        // Admitted for "admin": its rows name admin though nobody is logged in now, also from a
        // call inside it.
        const app::Session::CallScope call(session, "admin");
        EXPECT_TRUE(session.in_call());
        EXPECT_EQ(app::save_strategy_config(ws, config, "b.json")["success"], true);
        {
            const app::Session::CallScope inner(session, "alice");
            ws.log_operation("f", "o", "p");
        }
        ws.log_operation("f", "o", "p");
    }
    EXPECT_FALSE(session.in_call());
    ws.log_operation("f", "o", "p");

    EXPECT_EQ(operators(), (std::vector<std::string>{"unknown", "admin", "alice", "admin", "unknown"}));
    EXPECT_EQ(app::get_strategy_config(ws, "b.json")["config"], config);
}

TEST_F(Contexts, ACallScopeOfAnotherSessionNamesNoOperatorOfThisOne) {
    testsupport::TempDir other_dir;
    other_dir.write_bytes("cfgs/config.json", cf::dump_json(apptest::sample_document(), 2));
    app::Session session(tmp.path());
    app::Session other(other_dir.path());
    const app::Session::CallScope call(other, "admin");
    EXPECT_FALSE(session.in_call());
    session.log_operation("f", "o", "p");
    EXPECT_EQ(operators(), std::vector<std::string>{"unknown"});
}

TEST(RunFormOfTheRunState, ChoosesTheWorkersOfACall) {
    const app::RunState plain(app::RunForm::plain);
    app::RunPool own(plain.form());
    EXPECT_TRUE(own.plain());
    EXPECT_EQ(own.pool().size(), 1u);
    EXPECT_NE(&own.pool(), &cf::shared_pool());

    const app::RunState spread;
    app::RunPool shared(spread.form());
    EXPECT_FALSE(shared.plain());
    EXPECT_EQ(&shared.pool(), &cf::shared_pool());
}

}  // namespace
