#pragma once

#include "Inference/ChatTemplate/TemplateValue.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace murmurline {

// The parsed form of a chat template: a tree of statements whose expressions are trees of
// `TemplateSyntax::Expression`. Built by TemplateParser, walked by TemplateInterpreter.
struct TemplateSyntax {
    struct Position {
        int line = 1;
        int column = 1;
    };

    struct Expression {
        enum class Kind {
            literal,      // value
            name,         // name
            attribute,    // operands[0] . name
            subscript,    // operands[0] [ operands[1] ]
            slice,        // operands[0] [ operands[1] : operands[2] : operands[3] ], absent parts null
            call,         // operands[0] ( operands[1...], keywords )
            filter,       // operands[0] | name ( operands[1...], keywords )
            test,         // operands[0] is [not] name ( operands[1...] )
            unary,        // name ("not", "-", "+") operands[0]
            binary,       // operands[0] name operands[1]; name is the operator or "and", "or", "in", "not in"
            conditional,  // operands[0] if operands[1] else operands[2] (else may be null)
            list,         // [ operands... ] or ( a, b )
            mapping,      // { operands[0]: operands[1], ... }
        };
        Kind kind;
        Position position;
        std::string name;
        TemplateValue value;
        bool negated = false;
        int depth = 1;  // of the tree below and including this node
        std::vector<std::unique_ptr<Expression>> operands;
        std::vector<std::pair<std::string, std::unique_ptr<Expression>>> keywords;
    };

    struct Statement;
    using Body = std::vector<std::unique_ptr<Statement>>;

    struct Branch {
        std::unique_ptr<Expression> condition;  // null for else
        Body body;
    };

    struct Statement {
        enum class Kind {
            text,          // text
            output,        // {{ expression }}
            conditional,   // branches
            loop,          // {% for targets in expression if filter %} body {% else %} elseBody
            assignment,    // {% set targets = expression %} or {% set targets[0].attribute = … %}
            blockAssignment,  // {% set targets[0] %} body {% endset %}
            breakLoop,
            continueLoop,
            passThrough,   // a block that renders its body unchanged ({% generation %})
        };
        Kind kind;
        Position position;
        std::string text;
        std::unique_ptr<Expression> expression;
        std::unique_ptr<Expression> filter;
        std::vector<std::string> targets;
        std::string attribute;
        std::vector<Branch> branches;
        Body body;
        Body elseBody;
    };
};

}  // namespace murmurline
