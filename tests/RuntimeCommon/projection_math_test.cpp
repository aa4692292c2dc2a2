/*
 * Checks offAxisProjection, which builds a perspective matrix from four frustum edge tangents,
 * near and far distances and handedness. Also checks unprojectWithDepth, which turns a screen
 * position and a view-space depth back into a world point. Entries are read by row and column as
 * written on paper, because glm stores columns first. The tests pin exact entries for a symmetric
 * frustum, the shift from an asymmetric one, the mapping of near and far to -1 and +1, and the
 * results for zero near, zero depth and a singular matrix.
 */
#include "RuntimeCommon/ProjectionMath.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Row i, column j, as the matrices are written on paper.
float at(const glm::mat4& m, int row, int column) { return m[column][row]; }

// Only the seven entries this kind of perspective matrix uses may be non-zero; every other entry
// must be exactly 0.
void expectOnlyTheseNonZero(const glm::mat4& m) {
    const int used[][2] = {{0, 0}, {1, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 3}, {3, 2}};
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
            bool listed = false;
            for (const auto& u : used) listed = listed || (u[0] == row && u[1] == column);
            if (!listed) {
                EXPECT_EQ(at(m, row, column), 0.0f) << "P(" << row << ", " << column << ")";
            }
        }
}

TEST(OffAxisProjection, SymmetricFrustumInBothHandednesses) {
    const FrustumTangents tangents{-1, 1, 1, -1};
    const glm::mat4 lh = offAxisProjection(tangents, 0.1f, 100.0f, true);
    EXPECT_FLOAT_EQ(at(lh, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(at(lh, 1, 1), 1.0f);
    EXPECT_FLOAT_EQ(at(lh, 0, 2), 0.0f);
    EXPECT_FLOAT_EQ(at(lh, 1, 2), 0.0f);
    // With near 0.1 and far 100 this is (f+n)/(f-n) = 100.1/99.9, and the next term is -2fn/(f-n)
    // = -20/99.9, which takes view depth into the -1..1 range.
    EXPECT_FLOAT_EQ(at(lh, 2, 2), 100.1f / 99.9f);
    EXPECT_FLOAT_EQ(at(lh, 2, 3), -20.0f / 99.9f);
    EXPECT_EQ(at(lh, 3, 2), 1.0f);
    EXPECT_EQ(at(lh, 3, 3), 0.0f);
    expectOnlyTheseNonZero(lh);

    const glm::mat4 rh = offAxisProjection(tangents, 0.1f, 100.0f, false);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) {
            // The right-handed matrix is expected to be the left-handed one with its third column
            // negated, since it looks down -z instead of +z.
            const bool flips = (column == 2 && row != 3) || (row == 3 && column == 2);
            EXPECT_FLOAT_EQ(at(rh, row, column), (flips ? -1.0f : 1.0f) * at(lh, row, column));
        }
}

TEST(OffAxisProjection, AsymmetricFrustumShiftsTheCentre) {
    const glm::mat4 p = offAxisProjection({-1.2f, 0.8f, 1, -1}, 0.1f, 100.0f, true);
    EXPECT_FLOAT_EQ(at(p, 0, 0), 1.0f);
    // Tangents -1.2 and 0.8 span a width of 2, so the x scale stays 1, while their sum of -0.4
    // over that width gives a shift of 0.2 in column 2.
    EXPECT_FLOAT_EQ(at(p, 0, 2), 0.2f);
    EXPECT_FLOAT_EQ(at(p, 1, 2), 0.0f);
}

TEST(OffAxisProjection, MapsNearToMinusOneAndFarToPlusOne) {
    for (bool leftHanded : {true, false}) {
        const glm::mat4 p = offAxisProjection({-0.9f, 1.1f, 0.8f, -1.3f}, 0.5f, 50.0f, leftHanded);
        // Points in front of the camera lie at +z when left-handed and at -z when right-handed.
        const float z = leftHanded ? 1.0f : -1.0f;
        const glm::vec4 nearPoint = p * glm::vec4(0, 0, 0.5f * z, 1);
        const glm::vec4 farPoint = p * glm::vec4(0, 0, 50.0f * z, 1);
        EXPECT_NEAR(nearPoint.z / nearPoint.w, -1.0f, 1e-5f);
        EXPECT_NEAR(farPoint.z / farPoint.w, 1.0f, 1e-5f);
        // The frustum's left edge at the near plane lands on x = -1.
        const glm::vec4 edge = p * glm::vec4(-0.9f * 0.5f, 0, 0.5f * z, 1);
        EXPECT_NEAR(edge.x / edge.w, -1.0f, 1e-5f);
    }
}

// With near 0 the x and y scale and shift terms come out as NaN, while the depth term stays a
// number.
TEST(OffAxisProjection, ZeroNearGivesNaNInTheXAndYTerms) {
    const glm::mat4 p = offAxisProjection({-1, 1, 1, -1}, 0.0f, 100.0f, true);
    EXPECT_TRUE(std::isnan(at(p, 0, 0)));
    EXPECT_TRUE(std::isnan(at(p, 1, 1)));
    EXPECT_TRUE(std::isnan(at(p, 0, 2)));
    EXPECT_TRUE(std::isnan(at(p, 1, 2)));
    EXPECT_FALSE(std::isnan(at(p, 2, 2)));
}

// Fixture with a 90-degree square perspective from near 0.01 to far 100, so the half-angle
// tangents are 1.
class UnprojectWithDepth : public ::testing::Test {
protected:
    // A camera at (1, 2, 3) looking down -z, with the depth range the unprojection assumes.
    glm::mat4 projection = glm::perspective(glm::radians(90.0f), 1.0f, 0.01f, 100.0f);
    // Looking from (1, 2, 3) toward (1, 2, 2) points the camera down -z with y up.
    glm::mat4 view = glm::lookAt(glm::vec3(1, 2, 3), glm::vec3(1, 2, 2), glm::vec3(0, 1, 0));
    glm::vec3 fallback{1.5f, -2.25f, 7.125f};
};

TEST_F(UnprojectWithDepth, DepthZeroReturnsTheFallbackBitForBit) {
    const glm::vec3 result = unprojectWithDepth(projection, view, fallback, {0.3f, -0.4f, 0.0f});
    // memcmp compares bits, so this shows the fallback comes back unchanged for both +0.0 and -0.0
    // depth.
    EXPECT_EQ(std::memcmp(&result, &fallback, sizeof result), 0);
    const glm::vec3 negativeZero = unprojectWithDepth(projection, view, fallback, {0.3f, -0.4f, -0.0f});
    EXPECT_EQ(std::memcmp(&negativeZero, &fallback, sizeof negativeZero), 0);
}

TEST_F(UnprojectWithDepth, DepthIsTheViewDistanceBetweenTheDepthPlanes) {
    for (float depth : {0.01f, 1.0f, 10.0f, 100.0f}) {
        // At screen centre the point lies straight ahead of the camera at (1, 2, 3), so z falls by
        // exactly the depth; tolerances grow with depth.
        const glm::vec3 p = unprojectWithDepth(projection, view, fallback, {0.0f, 0.0f, depth});
        EXPECT_NEAR(p.x, 1.0f, 1e-3f * depth);
        EXPECT_NEAR(p.y, 2.0f, 1e-3f * depth);
        EXPECT_NEAR(3.0f - p.z, depth, 2e-3f * depth) << "depth " << depth;
    }
}

TEST_F(UnprojectWithDepth, SingularMatrixGivesNonFiniteCoordinates) {
    // An all-zero projection cannot be inverted, so at least one coordinate of the result must not
    // be finite.
    const glm::vec3 p = unprojectWithDepth(glm::mat4(0.0f), view, fallback, {0.1f, 0.2f, 1.0f});
    EXPECT_FALSE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
}

}  // namespace
